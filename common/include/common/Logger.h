#pragma once

#include <ostream>
#include <streambuf>

namespace VtrLogger {

// Diagnostic logging interface of the common library. Callers end each line with
// std::endl. Loggers are not deleted through this interface.
class ILogger {
public:
    virtual std::ostream& entry1(const char* source, int line) = 0;
    virtual std::ostream& entry2(const char* source, int line, int value) = 0;
    virtual std::ostream& entry3(const char* source, int line) = 0;
    virtual std::ostream& entry4(const char* source, int line) = 0;
    virtual std::ostream& error(const char* source, int line) = 0;
    virtual void option(int value) = 0;

protected:
    ~ILogger() = default;
};

// A stream buffer that accepts and discards everything.
class null_out_buf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

class null_out_stream : public std::ostream {
public:
    null_out_stream() : std::ostream(&buffer_) {}

private:
    null_out_buf buffer_;
};

class NoLogger final : public ILogger {
public:
    std::ostream& entry1(const char*, int) override { return stream_; }
    std::ostream& entry2(const char*, int, int) override { return stream_; }
    std::ostream& entry3(const char*, int) override { return stream_; }
    std::ostream& entry4(const char*, int) override { return stream_; }
    std::ostream& error(const char*, int) override { return stream_; }
    void option(int) override {}

private:
    null_out_stream stream_;
};

// The current logger, or the process's NoLogger when none is installed.
ILogger* GetLogger();
// Installs a logger; nullptr brings back the NoLogger. Not synchronised: install
// before other threads start.
void SetLogger(ILogger* logger);

}  // namespace VtrLogger
