/*
 * Shows a notification through the notification service on the user's bus, waits for the person's
 * answer, and can start a program in a session of its own. ShowDesktopNotification connects, pings
 * the bus, subscribes to the service's signals and only then sends the Notify call. OnSignal
 * writes what happened into a Watch on that function's stack, which the loop at the end polls
 * until the outcome changes or the time is up. A failure before that loop gives Failed and a
 * reason; after it starts, the notification counts as shown.
 */
#include "platform/DesktopNotifier.h"

#include <spawn.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"

extern char** environ;

namespace {

// The reasons are told to the person running the check (the reminder's process shares its
// language); the system's own error text follows in its words.
constexpr unsigned kStringNoSessionBus = 955;
constexpr unsigned kStringBusSilent = 956;
constexpr unsigned kStringCannotListen = 957;
constexpr unsigned kStringCannotBuild = 958;
constexpr unsigned kStringRefused = 959;
constexpr unsigned kStringBadAnswer = 960;

std::string Why(unsigned number, const char* detail) {
    return VtrCommon::FormatText(VtrCommon::LoadString(number).c_str(), detail);
}

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// A bus that accepts the connection but never answers must not hold the check.
constexpr uint64_t kCallTimeoutMicroseconds = 3'000'000;

struct BusDeleter {
    // Sends what is still queued and closes the connection before the reference is dropped.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// sd_bus_error released on every path.
class BusError {
  public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }
    // The code is a negative errno value, hence the sign change for strerror; it serves only when
    // the call left no named error.
    std::string Text(int code) const {
        if (sd_bus_error_is_set(&error_)) {
            return std::string(error_.name) + ": " + (error_.message ? error_.message : "");
        }
        return std::strerror(-code);
    }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// What the signal handler learns about our notification.
struct Watch {
    uint32_t id = 0;
    // Stays false until the reply to Notify brings the id, so the 0 above is never compared with a
    // signal's id.
    bool idKnown = false;
    NotificationOutcome outcome = NotificationOutcome::StillShown;
};

// Signals about other applications' notifications arrive here too and are dropped by their id, as
// are messages that cannot be read. Returning 0 lets sd-bus go on handling the message.
int OnSignal(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(data);
    const char* member = sd_bus_message_get_member(message);
    if (member == nullptr || !watch->idKnown) return 0;
    uint32_t id = 0;
    if (std::strcmp(member, "ActionInvoked") == 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "us", &id, &key) < 0 || id != watch->id) return 0;
        if (key != nullptr && std::strcmp(key, kDefaultAction) == 0) {
            watch->outcome = NotificationOutcome::ActionInvoked;
        }
    } else if (std::strcmp(member, "NotificationClosed") == 0) {
        uint32_t reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0 || id != watch->id) return 0;
        // The first outcome counts: a close that follows the action leaves ActionInvoked in place.
        if (watch->outcome == NotificationOutcome::StillShown) {
            watch->outcome = NotificationOutcome::Closed;
        }
    }
    return 0;
}

// Asks the bus itself, not the notification service. Opening the connection can succeed before its
// handshake is finished, so only a full round trip proves that the bus answers. Returns a negative
// errno value on failure or after three seconds.
int PingBus(sd_bus* bus) {
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Peer", "Ping");
    if (r < 0) return r;
    MessagePtr call(raw);
    BusError error;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, call.get(), kCallTimeoutMicroseconds, error.get(), &reply);
    MessagePtr answer(reply);
    return r;
}

// Whether the server reads the body as markup (its "body-markup" capability).
bool ServerReadsMarkup(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    MessagePtr call;
    if (sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, "GetCapabilities") <
        0) {
        return false;
    }
    call.reset(raw);
    // The first message now belongs to call, so the pointer can be used again for the reply.
    raw = nullptr;
    if (sd_bus_call(bus, call.get(), kCallTimeoutMicroseconds, error.get(), &raw) < 0) {
        return false;
    }
    MessagePtr reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
    const char* capability = nullptr;
    // The read gives a positive number for each string, 0 at the end of the array and a negative
    // number on error; the last two end the loop.
    while (sd_bus_message_read(reply.get(), "s", &capability) > 0) {
        if (capability != nullptr && std::strcmp(capability, "body-markup") == 0) return true;
    }
    return false;
}

// Text from certificates must stay text where the server reads markup.
std::string EscapeMarkup(const std::string& text) {
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again: the three characters of R&D become seven.
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The arguments must follow the order of the Notify signature: name, replaced id, icon, summary,
// body, actions, hints, expiry. Stops at the first step that fails and returns its negative errno
// value; call may then hold a half-built message that must not be sent.
int BuildNotify(sd_bus* bus, const DesktopNotification& notification, const std::string& body,
                MessagePtr& call) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, "Notify");
    if (r < 0) return r;
    call.reset(raw);
    sd_bus_message* m = call.get();
    // The 0 is the id of a notification to replace, so this one is always new.
    r = sd_bus_message_append(m, "susss", notification.applicationName.c_str(), 0U,
                              notification.icon.c_str(), notification.summary.c_str(),
                              body.c_str());
    if (r < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
    // Actions are a flat list of key and label pairs. Without a label the array is empty, but it
    // still has to be in the message.
    if (!notification.actionLabel.empty()) {
        r = sd_bus_message_append(m, "ss", kDefaultAction, notification.actionLabel.c_str());
        if (r < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
    if (!notification.desktopEntry.empty()) {
        r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s",
                                  notification.desktopEntry.c_str());
        if (r < 0) return r;
    }
    // The hint has to be a single byte (type y): 2 means critical, 1 normal.
    const uint8_t urgency = notification.critical ? 2 : 1;
    if ((r = sd_bus_message_append(m, "{sv}", "urgency", "y", urgency)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_append(m, "i", -1);  // the server's own expiry
}

}  // namespace

NotificationOutcome ShowDesktopNotification(const DesktopNotification& notification,
                                            std::chrono::milliseconds wait, std::string& error,
                                            const std::function<void()>& shown) {
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_user(&rawBus);
    // Takes the pointer before the result is checked; it is still null when opening failed.
    BusPtr bus(rawBus);
    if (r < 0) {
        error = Why(kStringNoSessionBus, std::strerror(-r));
        return NotificationOutcome::Failed;
    }
    // Also bounds the calls sd-bus makes itself (the match below).
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicroseconds);
    // A bus that took the connection but does not answer fails here, within the bound.
    if ((r = PingBus(bus.get())) < 0) {
        error = Why(kStringBusSilent, std::strerror(-r));
        return NotificationOutcome::Failed;
    }
    // Listen before sending, so that a quick answer is not missed.
    Watch watch;
    // The slot is declared after watch and so destroyed before it: the handler can never run with
    // a pointer to a Watch that is gone.
    sd_bus_slot* rawSlot = nullptr;
    // No sender and no member are given, so both signals of the interface come through this one
    // match and OnSignal tells them apart by name.
    r = sd_bus_match_signal(bus.get(), &rawSlot, nullptr, kPath, kInterface, nullptr, OnSignal,
                            &watch);
    SlotPtr slot(rawSlot);
    if (r < 0) {
        error = Why(kStringCannotListen, std::strerror(-r));
        return NotificationOutcome::Failed;
    }
    // The body's own line breaks stay; every other control or hidden character is masked.
    const std::string masked =
        VtrCommon::MaskControlCharacters(notification.body, VtrCommon::LineFeeds::Keep);
    // Escaping is done only where markup is read, since another server would show the entities as
    // typed.
    const std::string body = ServerReadsMarkup(bus.get()) ? EscapeMarkup(masked) : masked;
    MessagePtr call;
    if ((r = BuildNotify(bus.get(), notification, body, call)) < 0) {
        error = Why(kStringCannotBuild, std::strerror(-r));
        return NotificationOutcome::Failed;
    }
    BusError callError;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, callError.get(), &rawReply);
    MessagePtr reply(rawReply);
    if (r < 0) {
        error = Why(kStringRefused, callError.Text(r).c_str());
        return NotificationOutcome::Failed;
    }
    if ((r = sd_bus_message_read(reply.get(), "u", &watch.id)) < 0) {
        error = VtrCommon::LoadString(kStringBadAnswer);
        return NotificationOutcome::Failed;
    }
    // Signals that came in while sd_bus_call waited for the reply were queued, not dispatched.
    // OnSignal first gets them in the loop below, when the id can be compared.
    watch.idKnown = true;
    if (shown) shown();

    // The steady clock keeps the wait at its length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (watch.outcome == NotificationOutcome::StillShown) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) {
            // The bus went away: the notification was shown, nobody can answer any more.
            return NotificationOutcome::Closed;
        }
        // One call handles at most one message, so the loop goes round until nothing is pending.
        // The deadline is looked at only then, and even a wait of zero picks up an answer that is
        // already queued.
        if (r > 0) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // Wakes for bus traffic or when the time left is over, and the loop then processes once
        // more. A failed wait leaves the outcome at StillShown.
        if (sd_bus_wait(bus.get(), static_cast<uint64_t>(micros)) < 0) break;
    }
    return watch.outcome;
}

// Looks the program up in PATH when the name has no slash, passes it no arguments and does not
// wait for it: true means that it was started, not that it ended well.
bool StartDetachedProgram(const std::string& program, std::string& error) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A session of its own has no controlling terminal, so closing the caller's terminal does not
    // hang the program up.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // The result is the error number itself, which is why it goes to strerror below instead of
    // errno.
    const int result = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        error = program + ": " + std::strerror(result);
        return false;
    }
    return true;
}
