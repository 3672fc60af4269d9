/*
 * Gives the two abstract accessibility interfaces their out-of-line virtual destructors.
 */
#include "Accessibility.h"

AccessibleText::~AccessibleText() = default;
Accessibility::~Accessibility() = default;
