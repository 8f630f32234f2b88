// Running the tools under test as separate processes, without a shell.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Starts a program with posix_spawn, waits for it and hands back its exit status with what it
// wrote. Output goes to files rather than pipes, so a child that writes a lot never blocks on a
// reader. One path splits the work into start and finish, which lets a test act while the child
// runs, and run joins the two; the other sets up all three standard streams one by one and waits
// at once. Capture files live in a scratch directory shared by the whole test process.
extern char** environ;

namespace proc {

namespace fs = std::filesystem;

// Status is the exit code, or -1 when the program did not start or did not exit normally, for
// instance when a signal ended it.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is written out before a
// child started next can read it.
inline void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Files of this test process alone (ctest runs the tests side by side), removed at its exit.
inline fs::path scratch(const std::string& name) {
  struct Dir {
    fs::path path = fs::path(testing::TempDir()) / ("baro-test-" + std::to_string(getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      // With an error code the removal reports failure instead of throwing, which in a destructor
      // would end the process.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  // Made on the first call and destroyed at normal exit, so every later call shares the one
  // directory.
  static const Dir dir;
  return dir.path / name;
}

struct Child {
  pid_t pid = -1;
  fs::path out, err;
  bool read_out = true;  // false when standard output went to a file the caller chose
};

// Starts `program` without a shell; `input`, if any, arrives on a pipe; standard output goes
// to `output` and standard error to `error` when given.
inline Child start(const std::string& program, std::vector<std::string> args,
                   const std::string* input = nullptr, const fs::path* output = nullptr,
                   const fs::path* error = nullptr) {
  // The default names are the same for every child and are truncated at each start. Children that
  // overlap need paths of their own, and a result must be collected before the next start.
  Child child{-1, output != nullptr ? *output : scratch("run.out"),
              error != nullptr ? *error : scratch("run.err"), output == nullptr};
  // argv only points into program and args, so both must stay unchanged until the spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
    // seeing the end of its input. The copy made on descriptor 0 stays open.
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int spawned =
      posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  // After a failed spawn the pid is unspecified; -1 makes finish skip the wait.
  if (spawned != 0) child.pid = -1;
  if (input) {
    close(pipe_fds[0]);
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from what is done. Input larger
    // than the pipe holds keeps start from returning until the child reads.
    while (spawned == 0 && done < input->size()) {
      const ssize_t n = write(pipe_fds[1], input->data() + done, input->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the last write end gives the child its end of input; without it, a child that reads
    // to the end would keep finish waiting.
    close(pipe_fds[1]);
  }
  return child;
}

inline Result finish(const Child& child) {
  Result r;
  int status = 0;
  if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (child.read_out) r.out = slurp(child.out);
  r.err = slurp(child.err);
  return r;
}

inline Result run(const std::string& program, std::vector<std::string> args,
                  const std::string* input = nullptr, const fs::path* output = nullptr) {
  return finish(start(program, std::move(args), input, output));
}

// Runs `program` with its standard streams as given: a descriptor to pass (its own 0, 1 or 2),
// -1 for /dev/null, -2 for the usual capture file (standard output and error only), -3 closed.
inline Result run_with_fds(const std::string& program, std::vector<std::string> args,
                           std::array<int, 3> fds) {
  const fs::path out = scratch("fds.out"), err = scratch("fds.err");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order, so a descriptor is looked up after earlier targets
  // have changed: with {-1, 0, -2}, standard output also becomes /dev/null.
  for (int target = 0; target < 3; ++target) {
    const int fd = fds[static_cast<std::size_t>(target)];
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else if (fd == -1 || (fd == -2 && target == 0)) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    } else if (fd == -2) {
      posix_spawn_file_actions_addopen(&actions, target, (target == 1 ? out : err).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
      posix_spawn_file_actions_addclose(&actions, target);
    }
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  Result r;
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Read only when this run captured the stream, since the file may still hold an earlier run's
  // text.
  if (fds[1] == -2) r.out = slurp(out);
  if (fds[2] == -2) r.err = slurp(err);
  return r;
}

}  // namespace proc
