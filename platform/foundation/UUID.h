#pragma once
// A random (version 4) UUID in the platform's text form: 36 characters,
// upper-case hex digits in groups of 8-4-4-4-12 joined by hyphens.

#include <string>

std::string randomUUIDString();
