#pragma once
// Control surface of the hosted views, for tests and the program's console only.

#include "platform/swiftui/NSHostingView.h"

namespace sim {

// Declarative content in windows, by window (its content view or the first
// hosting view inside it).
struct Views {
    static std::shared_ptr<NSHostingView> host(const NSWindow& window);
    // Empty when the window hosts no declarative content.
    static std::string dump(const NSWindow& window);
    static bool click(const NSWindow& window, const std::string& label, std::size_t occurrence = 1);
    static bool toggle(const NSWindow& window, const std::string& label);
    static bool pick(const NSWindow& window, const std::string& pickerLabel,
                     const std::string& optionTitle);
};

// The natural sizes of named images (32 × 32 unless set).
struct ViewImages {
    static void setSize(const std::string& name, NSSize size);
    static NSSize size(const std::string& name);
    static void reset();
};

}  // namespace sim
