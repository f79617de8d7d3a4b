#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The events of one pass over outside input (the elements of a repository answer, the
// entries of an archive). Hostile input can hold millions of bad parts: each distinct
// event text is written for its first few occurrences only, the rest are counted, and
// Flush (or the destructor) writes one summary event per text that was cut short:
// "<text> (20,999,998 more skipped)".
class CappedEventReporter {
  public:
    static constexpr std::size_t kEventsPerText = 5;

    CappedEventReporter() = default;
    ~CappedEventReporter() { Flush(); }
    CappedEventReporter(const CappedEventReporter&) = delete;
    CappedEventReporter& operator=(const CappedEventReporter&) = delete;

    void Report(int type, std::string_view text);
    void Flush();

  private:
    struct Text {
        std::string text;
        int type = 0;
        std::uint64_t count = 0;
    };
    std::vector<Text> texts_;  // a pass has a handful of distinct texts
};

// "20999998" -> "20,999,998".
std::string GroupThousands(std::uint64_t value);
