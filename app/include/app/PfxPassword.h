#pragma once

#include <optional>
#include <string>

// The password a PFX/P12 file opened with. Absent (the file opens without a password) and
// empty (it opens with the empty password) are different. The text is overwritten before its
// memory is given back.
class PfxPassword {
  public:
    PfxPassword() = default;
    PfxPassword(const PfxPassword&) = delete;
    PfxPassword& operator=(const PfxPassword&) = delete;
    ~PfxPassword() { Clear(); }

    void Set(std::string text);
    void Clear();

    bool has_value() const { return value_.has_value(); }
    // nullptr when absent; valid until the next Set or Clear.
    const std::string* get() const { return value_ ? &*value_ : nullptr; }

  private:
    std::optional<std::string> value_;
};
