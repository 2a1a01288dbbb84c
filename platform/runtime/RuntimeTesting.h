#pragma once
// Tests only: control of the object runtime.

#include "platform/runtime/Runtime.h"

namespace sim {
// The next objc_allocateClassPair of a subclass of `superclass` gives null,
// as when the platform cannot make the class; classes made below other
// superclasses go on. The superclass is the aim because a new class's name
// may be made up by the caller (a proxy's carries a random suffix). A null
// superclass throws std::invalid_argument.
void failNextAllocateClassPair(Class superclass);
}  // namespace sim
