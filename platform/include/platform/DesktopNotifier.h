#pragma once

#include <chrono>
#include <functional>
#include <string>

// A desktop notification as the freedesktop.org notification servers show it (GNOME,
// KDE Plasma, dunst, ...), sent over the user's session D-Bus.
struct DesktopNotification {
    std::string applicationName;
    std::string icon;  // a theme icon name
    std::string summary;
    std::string body;          // plain text
    std::string actionLabel;   // the label of the default action; empty for none
    std::string desktopEntry;  // the desktop entry the notification belongs to
    bool critical = false;     // critical urgency: the server keeps it until answered
};

enum class NotificationOutcome {
    Failed,         // no session bus or no notification server; see the error text
    Closed,         // shown, then closed (expired or dismissed) without the action
    ActionInvoked,  // the person chose the default action
    StillShown      // shown, and still open when the wait ended
};

// Shows the notification and waits, at most `wait`, until it is closed or its action is
// invoked. The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else the user's;
// every exchange with it (connecting, each call) is bounded to a few seconds.
// `shown`, when given, is called once the server has taken the notification, before the
// wait.
NotificationOutcome ShowDesktopNotification(const DesktopNotification& notification,
                                            std::chrono::milliseconds wait, std::string& error,
                                            const std::function<void()>& shown = {});

// Starts `program` (searched in PATH) with no arguments in a session of its own, so that it
// outlives the caller; does not wait for it. False, with the reason, when it cannot start.
bool StartDetachedProgram(const std::string& program, std::string& error);
