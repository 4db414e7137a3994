// A filesystem of one regular file, "log", whose writes can be held for as long as a test
// wants: the stand-in for a filesystem that stops answering (frozen, or a network mount
// whose server is gone), which the tests of the server's log write to. A write to it waits
// while the control file exists and then lands at the end of the backing file, so the test
// reads what arrived there. A held write that its writer gives up (a fatal signal, as when a
// process ends) is answered "interrupted"; a frozen local filesystem would hold it on.
//
//   frozen_file MOUNT_POINT BACKING_FILE CONTROL_FILE
//
// runs in the foreground until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string backing;  // where the bytes written go
std::string control;  // while it exists, writes are held

constexpr const char* kFile = "/log";

bool held() {
  struct stat status {};
  return ::stat(control.c_str(), &status) == 0;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  *status = {};
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFile) != 0) {
    return -ENOENT;
  }
  struct stat written {};
  if (::stat(backing.c_str(), &written) != 0) {
    return -errno;
  }
  status->st_mode = S_IFREG | 0666;
  status->st_nlink = 1;
  status->st_size = written.st_size;
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, kFile) != 0) {
    return -ENOENT;
  }
  // Every write reaches this program, none is kept back in the page cache.
  file->direct_io = 1;
  return 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info* /*file*/) {
  if (std::strcmp(path, kFile) != 0) {
    return -ENOENT;
  }
  return ::truncate(backing.c_str(), size) == 0 ? 0 : -errno;
}

int write_file(const char* path, const char* bytes, std::size_t size, off_t /*offset*/,
               fuse_file_info* /*file*/) {
  if (std::strcmp(path, kFile) != 0) {
    return -ENOENT;
  }
  while (held()) {
    if (fuse_interrupted() != 0) {
      return -EINTR;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int fd = ::open(backing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  const ssize_t n = ::write(fd, bytes, size);
  const int error = errno;
  ::close(fd);
  return n < 0 ? -error : static_cast<int>(n);
}

void* start(fuse_conn_info* /*connection*/, fuse_config* config) {
  // A writer's fatal signal reaches the held write, which then gives up.
  config->intr = 1;
  config->direct_io = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fputs("usage: frozen_file MOUNT_POINT BACKING_FILE CONTROL_FILE\n", stderr);
    return 2;
  }
  // The daemon leaves its working directory, so the paths are made absolute first.
  backing = std::filesystem::absolute(argv[2]).string();
  control = std::filesystem::absolute(argv[3]).string();
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.open = open_file;
  operations.truncate = truncate_file;
  operations.write = write_file;
  operations.init = start;
  char name[] = "frozen_file";
  char foreground[] = "-f";
  char* arguments[] = {name, foreground, argv[1], nullptr};
  return fuse_main(3, arguments, &operations, nullptr);
}
