/*
 * Defines the single-instance guard's virtual destructor out of line.
 */
#include "SingleInstance.h"

SingleInstance::~SingleInstance() = default;
