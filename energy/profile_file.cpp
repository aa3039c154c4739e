// The packed profile file: writer and checked reader.
#include <secompare/energy.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace se {
namespace {

constexpr char magic[8] = {'S', 'E', 'P', 'R', 'O', 'F', 'I', 'L'};
constexpr std::uint32_t byte_order_mark = 0x01020304;
constexpr std::size_t header_bytes = 64;
constexpr std::size_t record_bytes = 32;

struct Header {
  std::uint32_t version = 0;
  std::uint32_t byte_order = 0;
  std::uint64_t proteins = 0;
  std::uint64_t bins = 0;
  std::uint64_t text = 0;
  std::uint64_t payload = 0;
  std::uint64_t checksum = 0;
};

std::uint64_t padded4(std::uint64_t n) { return (n + 3) / 4 * 4; }

std::uint64_t payload_size(std::uint64_t proteins, std::uint64_t bins, std::uint64_t text) {
  return proteins * record_bytes + padded4(bins * 2) + bins * 4 + text;
}

// A 64-bit checksum of a byte string: words mixed by multiply and rotate, then the length.
std::uint64_t checksum(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  std::size_t k = 0;
  for (; k + 8 <= size; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + k, 8);
    h = std::rotl(h ^ (w * 0x87c37b91114253d5ull), 31) * 0x4cf5ad432745937full;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, data + k, size - k);
  h = std::rotl(h ^ (w * 0x87c37b91114253d5ull), 31) * 0x4cf5ad432745937full;
  h ^= size;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

template <class T>
void put(std::vector<unsigned char>& out, std::size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}
template <class T>
T get(const unsigned char* in, std::size_t at) {
  T v;
  std::memcpy(&v, in + at, sizeof v);
  return v;
}

}  // namespace

void save_profiles(const std::string& path, std::span<const ProfileEntry> entries,
                   const ProfileSet& profiles) {
  static_assert(std::endian::native == std::endian::little, "the profile file is little-endian");
  if (entries.size() != profiles.size())
    throw InvalidArgument("save_profiles: " + std::to_string(entries.size()) + " entries for " +
                          std::to_string(profiles.size()) + " profiles");
  std::uint64_t bins = 0;
  std::uint64_t text = 0;
  for (std::size_t k = 0; k < profiles.size(); ++k) {
    bins += profiles.bins(k).size();
    text += entries[k].name.size() + entries[k].code.size();
  }
  const std::uint64_t payload = payload_size(profiles.size(), bins, text);
  std::vector<unsigned char> out(header_bytes + payload, 0);
  std::size_t record = header_bytes;
  std::size_t bin_at = header_bytes + profiles.size() * record_bytes;
  std::size_t value_at = bin_at + padded4(bins * 2);
  std::size_t text_at = value_at + bins * 4;
  for (std::size_t k = 0; k < profiles.size(); ++k) {
    const ProfileEntry& e = entries[k];
    put<std::int32_t>(out, record, profiles.count(k));
    put<std::int32_t>(out, record + 4, e.planes);
    put<std::int64_t>(out, record + 8, e.lines);
    put<std::uint32_t>(out, record + 16, static_cast<std::uint32_t>(profiles.bins(k).size()));
    put<std::uint32_t>(out, record + 20, static_cast<std::uint32_t>(e.name.size()));
    put<std::uint32_t>(out, record + 24, static_cast<std::uint32_t>(e.code.size()));
    record += record_bytes;
    const auto b = profiles.bins(k);
    const auto v = profiles.values(k);
    std::memcpy(out.data() + bin_at, b.data(), b.size() * 2);
    std::memcpy(out.data() + value_at, v.data(), v.size() * 4);
    bin_at += b.size() * 2;
    value_at += v.size() * 4;
    std::memcpy(out.data() + text_at, e.name.data(), e.name.size());
    text_at += e.name.size();
    std::memcpy(out.data() + text_at, e.code.data(), e.code.size());
    text_at += e.code.size();
  }
  std::memcpy(out.data(), magic, sizeof magic);
  put<std::uint32_t>(out, 8, profile_file_version);
  put<std::uint32_t>(out, 12, byte_order_mark);
  put<std::uint64_t>(out, 16, profiles.size());
  put<std::uint64_t>(out, 24, bins);
  put<std::uint64_t>(out, 32, text);
  put<std::uint64_t>(out, 40, payload);
  put<std::uint64_t>(out, 48, checksum(out.data() + header_bytes, payload));

  // A temporary file in the same directory, renamed over the target once complete.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0)
    throw FileError(
        path, std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
  fchmod(fd, 0644);  // mkstemp's 0600 would hide the file from the other machines' users
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    close(fd);
    std::remove(temp.c_str());
    throw FileError(path, std::strerror(err));
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    const int err = written ? errno : write_errno;
    std::remove(temp.c_str());
    throw FileError(path, std::string("cannot write: ") + std::strerror(err));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(temp.c_str());
    throw FileError(
        path, std::string("cannot rename the finished file into place: ") + std::strerror(err));
  }
}

namespace {

// The file's bytes read with read(), for what cannot be mapped (pipes, devices, empty files).
std::vector<unsigned char> read_all(const std::string& path, int fd) {
  std::vector<unsigned char> in;
  unsigned char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw FileError(path, std::string("cannot read: ") + std::strerror(err));
    }
    in.insert(in.end(), chunk, chunk + got);
  }
  return in;
}

// A read-only mapping of a whole file, unmapped when it goes.
struct Mapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

}  // namespace

ProfileCollection load_profiles(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw FileError(path, "is a directory");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(path, std::strerror(errno));
  // A regular file is mapped (its pages read once, by the checksum, straight from the page
  // cache); anything else is read.
  struct stat st {};
  Mapping map;
  std::vector<unsigned char> in;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    map.size = static_cast<std::size_t>(st.st_size);
    map.at = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map.at != MAP_FAILED) ::madvise(map.at, map.size, MADV_SEQUENTIAL);
  }
  if (map.at == MAP_FAILED) in = read_all(path, fd);
  ::close(fd);
  if (map.at != MAP_FAILED)
    return profiles_from_bytes({static_cast<const unsigned char*>(map.at), map.size}, path);
  return profiles_from_bytes(in, path);
}

ProfileCollection profiles_from_bytes(std::span<const unsigned char> in, const std::string& path) {
  if (in.size() < sizeof magic || std::memcmp(in.data(), magic, sizeof magic) != 0)
    throw FileError(path, "not a profile file (no SEPROFIL header)");
  if (in.size() < header_bytes)
    throw FileError(path, "truncated profile file: " + std::to_string(in.size()) +
                              " bytes, shorter than its header");
  Header h;
  h.version = get<std::uint32_t>(in.data(), 8);
  h.byte_order = get<std::uint32_t>(in.data(), 12);
  h.proteins = get<std::uint64_t>(in.data(), 16);
  h.bins = get<std::uint64_t>(in.data(), 24);
  h.text = get<std::uint64_t>(in.data(), 32);
  h.payload = get<std::uint64_t>(in.data(), 40);
  h.checksum = get<std::uint64_t>(in.data(), 48);
  if (h.byte_order != byte_order_mark) throw FileError(path, "profile file of another byte order");
  if (h.version != profile_file_version)
    throw FileError(path, "profile file version " + std::to_string(h.version) +
                              "; this build reads version " + std::to_string(profile_file_version) +
                              " (write it again with this build)");
  const std::uint64_t limit = std::uint64_t{1} << 48;
  if (h.proteins > limit || h.bins > limit || h.text > limit ||
      h.payload != payload_size(h.proteins, h.bins, h.text))
    throw FileError(path, "corrupt profile file: inconsistent header");
  const std::uint64_t have = in.size() - header_bytes;
  if (have < h.payload)
    throw FileError(path, "truncated profile file: " + std::to_string(in.size()) +
                              " bytes, its header gives " +
                              std::to_string(header_bytes + h.payload));
  if (have > h.payload)
    throw FileError(path, "corrupt profile file: " + std::to_string(have - h.payload) +
                              " bytes after the end its header gives");
  if (checksum(in.data() + header_bytes, h.payload) != h.checksum)
    throw FileError(path, "corrupt profile file: checksum mismatch");

  ProfileCollection c;
  c.entries.resize(h.proteins);
  c.profiles.reserve(h.proteins, h.bins);
  std::size_t record = header_bytes;
  std::size_t bin_at = header_bytes + h.proteins * record_bytes;
  std::size_t value_at = bin_at + padded4(h.bins * 2);
  std::size_t text_at = value_at + h.bins * 4;
  const std::size_t end = header_bytes + h.payload;
  std::vector<std::uint16_t> bins;
  std::vector<float> values;
  std::uint64_t bins_seen = 0;
  for (std::uint64_t k = 0; k < h.proteins; ++k) {
    ProfileEntry& e = c.entries[k];
    const auto count = get<std::int32_t>(in.data(), record);
    e.planes = get<std::int32_t>(in.data(), record + 4);
    e.lines = get<std::int64_t>(in.data(), record + 8);
    const auto n = get<std::uint32_t>(in.data(), record + 16);
    const auto name = get<std::uint32_t>(in.data(), record + 20);
    const auto code = get<std::uint32_t>(in.data(), record + 24);
    record += record_bytes;
    bins_seen += n;
    if (bins_seen > h.bins || n > static_cast<std::uint32_t>(energy_bin_count) ||
        text_at + name + code > end)
      throw FileError(
          path, "corrupt profile file: record " + std::to_string(k + 1) + " overruns the file");
    bins.resize(n);
    values.resize(n);
    std::memcpy(bins.data(), in.data() + bin_at, n * 2ull);
    std::memcpy(values.data(), in.data() + value_at, n * 4ull);
    bin_at += n * 2ull;
    value_at += n * 4ull;
    e.name.assign(reinterpret_cast<const char*>(in.data() + text_at), name);
    text_at += name;
    e.code.assign(reinterpret_cast<const char*>(in.data() + text_at), code);
    text_at += code;
    try {
      c.profiles.push_back(count, bins, values);
    } catch (const InvalidArgument& bad) {
      throw FileError(path,
                      "corrupt profile file: record " + std::to_string(k + 1) + ": " + bad.what());
    }
  }
  if (bins_seen != h.bins || text_at != end)
    throw FileError(path, "corrupt profile file: inconsistent records");
  return c;
}

}  // namespace se
