#include "run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace emu_test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_path(const std::string& name) {
  static int count = 0;
  return testing::TempDir() + "emu_" + std::to_string(getpid()) + "_" + std::to_string(count++) +
         "_" + name;
}

std::string image_path(const std::string& name) {
  return std::string(EMU_TEST_IMAGES) + "/" + name + ".elf";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Run run(const std::string& program, const std::vector<std::string>& args) {
  const std::string out_path = temp_path("stdout");
  const std::string err_path = temp_path("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out_path.c_str(), "wb", stdout) == nullptr ||
        freopen(err_path.c_str(), "wb", stderr) == nullptr) {
      _exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  Run result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

}  // namespace emu_test
