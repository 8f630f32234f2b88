#include "emu/flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "emu/memory_map.h"

namespace emu {

namespace {

std::string why() { return std::generic_category().message(errno); }

}  // namespace

std::optional<std::vector<std::uint8_t>> read_flash_file(const std::string& path,
                                                         std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::uint8_t>{};
    error = "cannot read flash file " + path + ": " + why();
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "flash file " + path + " is not a regular file";
    close(fd);
    return std::nullopt;
  }
  if (st.st_size != static_cast<off_t>(flash_size)) {
    error = "flash file " + path + " is " + std::to_string(st.st_size) +
            " bytes; accepted: " + std::to_string(flash_size) +
            " bytes (the chip's flash), or a file that does not exist yet";
    close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(flash_size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot read flash file " + path + ": " + (n < 0 ? why() : "it ended early");
      close(fd);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return bytes;
}

bool write_flash_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                      std::string& error) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write flash file " + path + ": cannot create " + temp + ": " + why();
    return false;
  }
  const auto fail = [&](const std::string& what) {
    error = "cannot write flash file " + path + ": " + what + ": " + why() + " (" + path +
            " is as it was)";
    close(fd);
    unlink(temp.c_str());
    return false;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("writing " + temp);
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, 0644) != 0) return fail("setting the mode of " + temp);
  if (fsync(fd) != 0) return fail("syncing " + temp);
  if (close(fd) != 0) {
    error = "cannot write flash file " + path + ": closing " + temp + ": " + why();
    unlink(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write flash file " + path + ": renaming " + temp + ": " + why();
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace emu
