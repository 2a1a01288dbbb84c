#pragma once
// The application's name as its windows, menus and texts show it.

#include <string>

// The localised "AppName" of the main bundle ("App Name" when none),
// computed once per process.
const std::string& sharedAppName();
