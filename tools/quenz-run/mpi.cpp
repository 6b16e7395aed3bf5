// Which MPI library PROGRAM uses, for --mpi (program.h): read from the libraries its ELF file
// needs (and the ones they need), else from the launcher's variables; and the layer built for
// that MPI, beside the library quenz-run runs with.
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program.h"

namespace quenz_run {

namespace {

// The DT_NEEDED names of an ELF64 file; empty for any other file.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::vector<std::string> names;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  Elf64_Ehdr header{};
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > 4096) {
    close(fd);
    return names;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  const size_t size = sections.size() * sizeof(Elf64_Shdr);
  if (pread(fd, sections.data(), size, static_cast<off_t>(header.e_shoff)) !=
      static_cast<ssize_t>(size)) {
    close(fd);
    return names;
  }
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    if (section.sh_size > (1 << 20) || strings.sh_size > (16 << 20)) break;
    std::vector<Elf64_Dyn> entries(section.sh_size / sizeof(Elf64_Dyn));
    std::string text(strings.sh_size, '\0');
    if (pread(fd, entries.data(), entries.size() * sizeof(Elf64_Dyn),
              static_cast<off_t>(section.sh_offset)) < 0 ||
        pread(fd, text.data(), text.size(), static_cast<off_t>(strings.sh_offset)) < 0) {
      break;
    }
    for (const Elf64_Dyn& entry : entries) {
      const Elf64_Xword offset =
          entry.d_un.d_val;  // NOLINT(cppcoreguidelines-pro-type-union-access)
      if (entry.d_tag == DT_NEEDED && offset < text.size()) {
        names.emplace_back(text.c_str() + offset);
      }
    }
    break;
  }
  close(fd);
  return names;
}

// "openmpi", "mpich" or "" for a library's soname.
std::string mpi_of(const std::string& name) {
  if (name.rfind("libmpich.so", 0) == 0 || name.rfind("libmpi.so.12", 0) == 0) return "mpich";
  if (name.rfind("libmpi.so.40", 0) == 0 || name.rfind("libopen-pal.so", 0) == 0) {
    return "openmpi";
  }
  return "";
}

std::string found_on(const std::string& name, const char* folders) {
  std::string list = folders != nullptr ? folders : "";
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = list.find(':', at);
    const std::string folder = list.substr(at, end == std::string::npos ? end : end - at);
    if (!folder.empty()) {
      std::string path = folder;
      path += "/";
      path += name;
      if (access(path.c_str(), R_OK) == 0) return path;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

std::string program_path(const char* program) {
  if (strchr(program, '/') != nullptr) return program;
  return found_on(program, getenv("PATH"));
}

}  // namespace

std::string mpi_layer_for(const char* program) {
  std::string kind;
  const std::vector<std::string> direct = needed_libraries(program_path(program));
  for (const std::string& name : direct) {
    if (kind.empty()) kind = mpi_of(name);
  }
  // One library further: a program that links a library of its own that links MPI.
  const char* const paths = getenv("LD_LIBRARY_PATH");
  std::string folders = paths != nullptr ? paths : "";
  folders += ":/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:/lib64:/usr/lib64:/lib:/usr/lib";
  for (size_t i = 0; kind.empty() && i < direct.size(); ++i) {
    const std::string path = found_on(direct[i], folders.c_str());
    if (path.empty()) continue;
    for (const std::string& name : needed_libraries(path)) {
      if (kind.empty()) kind = mpi_of(name);
    }
  }
  // An interpreter (python3 with mpi4py) links none: the launcher tells.
  if (kind.empty() && getenv("OMPI_COMM_WORLD_SIZE") != nullptr) kind = "openmpi";
  if (kind.empty() && (getenv("PMI_SIZE") != nullptr || getenv("HYDRA_CONTROL_FD") != nullptr)) {
    kind = "mpich";
  }
  if (kind.empty()) return "";
  const std::string library = own_library();
  const size_t slash = library.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string layer = library.substr(0, slash) + "/libquenz_mpi_" + kind + ".so.0";
  return access(layer.c_str(), R_OK) == 0 ? layer : "";
}

}  // namespace quenz_run
