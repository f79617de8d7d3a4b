#include "ModuleText.h"

#include <algorithm>
#include <cstring>

std::string TrimmedText(const unsigned char* field, size_t size) {
    // Copy up to the first zero byte into a zeroed buffer, then turn trailing blanks of the
    // full-width field into zeros; a zero in the last position stops the trimming at once.
    std::string buffer(size + 1, '\0');
    for (size_t i = 0; i < size && field[i] != 0; ++i) buffer[i] = static_cast<char>(field[i]);
    for (size_t i = size; i > 0 && buffer[i - 1] == ' '; --i) buffer[i - 1] = '\0';
    return std::string(buffer.c_str());
}

std::string AttributeText(const unsigned char* bytes, size_t length) {
    if (bytes == nullptr) return {};
    length = std::min(length, kMaxAttributeTextLength);
    const void* zero = std::memchr(bytes, 0, length);
    if (zero != nullptr)
        length = static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}
