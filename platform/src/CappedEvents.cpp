/*
 * Logs a repeated text at most kEventsPerText times and counts the rest, until Flush writes one
 * summary line for each text that went over and starts counting afresh.
 */
#include "platform/CappedEvents.h"

#include <algorithm>

#include "platform/EventLog.h"

void CappedEventReporter::Report(int type, std::string_view text) {
    auto found = std::find_if(texts_.begin(), texts_.end(),
                              [&](const Text& known) { return known.text == text; });
    if (found == texts_.end()) {
        texts_.push_back({std::string(text), type, 0});
        found = texts_.end() - 1;
    }
    if (++found->count <= kEventsPerText) ReportEvent(type, text);
}

void CappedEventReporter::Flush() {
    for (const Text& known : texts_) {
        if (known.count <= kEventsPerText) continue;
        ReportEvent(known.type, known.text + " (" + GroupThousands(known.count - kEventsPerText) +
                                    " more skipped)");
    }
    texts_.clear();
}

std::string GroupThousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Goes from the right, so an insertion never shifts the next position: 1234567 becomes
    // 1234,567 and then 1,234,567.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}
