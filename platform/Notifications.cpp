/*
 * Defines the notification service interface's virtual destructor out of line.
 */
#include "Notifications.h"

Notifications::~Notifications() = default;
