#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// A child started by SpawnWithInputPipe: its process and the writing end of its standard
// input (closing it is the child's end of input).
struct SpawnedProcess {
    pid_t pid = -1;
    int stdinPipe = -1;
};

// Starts argv[0] (searched in PATH) with a pipe as its standard input and its standard
// output and error in the two files; throws std::runtime_error naming `what` when it cannot
// be started.
SpawnedProcess SpawnWithInputPipe(std::vector<std::string> argv,
                                  const std::filesystem::path& outputFile,
                                  const std::filesystem::path& errorFile, const std::string& what);

// A helper program running beside a test: started with a pipe as its standard input (its
// end of file tells the program to stop, even if the test dies) and its output in files of
// `folder`; stopped with SIGTERM when the object goes.
class BackgroundProcess {
  public:
    // Starts argv[0] (searched in PATH) and waits until `readyFile` exists; throws
    // std::runtime_error when it cannot start, stops early or is not ready in `wait`.
    BackgroundProcess(std::vector<std::string> argv, const std::filesystem::path& folder,
                      const std::filesystem::path& readyFile,
                      std::chrono::seconds wait = std::chrono::seconds(60));
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

  private:
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
};

}  // namespace TestSupport
