#include "hebase/utils/parallel/CpuQuota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vostrine::detail {

namespace {

// Far more than /proc/self/mountinfo holds in a container.
constexpr std::size_t maxFileSize = 4 << 20;
// A limit this close above a whole number of cores is that number: quota /
// period is not always exact.
constexpr double wholeCoreSlack = 1e-6;

class FileDescriptor
{
public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor()
  {
    if (fd >= 0)
      ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  const int fd;
};

// The text of a file, or nothing when it cannot be read whole.
std::optional<std::string> readFile(const std::string& path)
{
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof(buffer));
    if (got == 0)
      return text;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > maxFileSize)
      return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The next piece of text up to sep, taken off text.
std::string_view nextField(std::string_view& text, char sep)
{
  const std::size_t end = text.find(sep);
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return field;
}

bool hasItem(std::string_view list, char sep, std::string_view item)
{
  while (!list.empty())
    if (nextField(list, sep) == item)
      return true;
  return false;
}

std::optional<std::int64_t> parseInteger(std::string_view text)
{
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

double coresOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period)
{
  if (!quota || !period || *quota <= 0 || *period <= 0)
    return 0.0;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeMountPath(std::string_view path)
{
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string_view digits = path.substr(i + 1, 3);
    const bool octal = path[i] == '\\' && digits.size() == 3 &&
                       std::all_of(digits.begin(), digits.end(),
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      i += 3;
    } else {
      out += path[i];
    }
  }
  return out;
}

// A mount of a cgroup hierarchy: the group at its root and where it is.
struct CgroupMount
{
  std::string root;
  std::string mountPoint;
};

// The mount that one line of mountinfo describes, if it is of the unified
// hierarchy, or of the v1 hierarchy of the cpu controller.
std::optional<CgroupMount> cgroupMountOf(std::string_view line, bool unified)
{
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::string_view fields[5];
  for (std::string_view& field : fields)
    field = nextField(line, ' ');
  const std::size_t dash = line.find(" - ");
  if (dash == std::string_view::npos || fields[3].empty() || fields[4].empty())
    return std::nullopt;
  std::string_view tail = line.substr(dash + 3);
  const std::string_view type = nextField(tail, ' ');
  nextField(tail, ' '); // source
  const bool match = unified ? type == "cgroup2" : type == "cgroup" && hasItem(tail, ',', "cpu");
  if (!match)
    return std::nullopt;
  return CgroupMount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
}

// The path of group below a mount whose root is root, or nothing when the
// group is outside it.
std::optional<std::string_view> groupBelow(std::string_view group, std::string_view root)
{
  if (hasItem(group, '/', ".."))
    return std::nullopt; // above the cgroup namespace's root
  while (!root.empty() && root.back() == '/')
    root.remove_suffix(1);
  while (!group.empty() && group.back() == '/')
    group.remove_suffix(1);
  const bool inside = group.substr(0, root.size()) == root &&
                      (group.size() == root.size() || group[root.size()] == '/');
  if (!inside)
    return std::nullopt;
  return group.substr(root.size());
}

// Where group of the unified or the cpu hierarchy is visible, under the mount
// that shows the most of its ancestors.
std::optional<CpuCgroupDir> findGroup(std::string_view group, std::string_view mountInfo,
                                      bool unified)
{
  std::optional<CpuCgroupDir> best;
  std::size_t bestRootSize = 0;
  while (!mountInfo.empty()) {
    const std::optional<CgroupMount> mount = cgroupMountOf(nextField(mountInfo, '\n'), unified);
    if (!mount || (best && mount->root.size() >= bestRootSize))
      continue;
    if (const std::optional<std::string_view> below = groupBelow(group, mount->root)) {
      best = CpuCgroupDir{mount->mountPoint, std::string(*below), unified};
      bestRootSize = mount->root.size();
    }
  }
  return best;
}

// The limit a group's own files set, 0 for none.
double limitIn(const std::string& dir, bool unified)
{
  if (unified) {
    const std::optional<std::string> max = readFile(dir + "/cpu.max");
    return max ? cpuMaxCores(*max) : 0.0;
  }
  const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
  if (!quota)
    return 0.0;
  const std::optional<std::string> period = readFile(dir + "/cpu.cfs_period_us");
  return period ? cfsQuotaCores(*quota, *period) : 0.0;
}

// The stricter of two limits, 0 standing for none.
double stricter(double limit, double other)
{
  return limit <= 0 ? other : other <= 0 ? limit : std::min(limit, other);
}

} // namespace

double cpuMaxCores(std::string_view cpuMax)
{
  const std::string_view quota = nextField(cpuMax, ' ');
  if (quota == "max")
    return 0.0;
  return coresOf(parseInteger(quota), parseInteger(cpuMax));
}

double cfsQuotaCores(std::string_view quota, std::string_view period)
{
  return coresOf(parseInteger(quota), parseInteger(period));
}

std::vector<CpuCgroupDir> cpuCgroupDirs(std::string_view procSelfCgroup, std::string_view mountInfo)
{
  std::vector<CpuCgroupDir> dirs;
  while (!procSelfCgroup.empty()) {
    std::string_view line = nextField(procSelfCgroup, '\n');
    // hierarchy-id:controllers:path
    const std::string_view id = nextField(line, ':');
    const std::string_view controllers = nextField(line, ':');
    const std::string_view group = line;
    const bool unified = id == "0" && controllers.empty();
    if (group.empty() || group[0] != '/' || (!unified && !hasItem(controllers, ',', "cpu")))
      continue;
    if (std::optional<CpuCgroupDir> dir = findGroup(group, mountInfo, unified))
      dirs.push_back(std::move(*dir));
  }
  return dirs;
}

double CpuQuotaReader::cores() noexcept
{
  try {
    return read();
  } catch (...) {
    return 0.0; // no memory for the paths: no limit known
  }
}

double CpuQuotaReader::read()
{
  std::optional<std::string> cgroups = readFile(root + "/proc/self/cgroup");
  if (!cgroups)
    return 0.0;
  if (cgroups != cgroupText) {
    const std::optional<std::string> mountInfo = readFile(root + "/proc/self/mountinfo");
    if (!mountInfo)
      return 0.0;
    dirs = cpuCgroupDirs(*cgroups, *mountInfo);
    cgroupText = std::move(cgroups);
  }
  double limit = 0.0;
  for (const CpuCgroupDir& dir : dirs)
    limit = stricter(limit, strictestOnPath(dir));
  return limit;
}

double CpuQuotaReader::strictestOnPath(const CpuCgroupDir& dir) const
{
  const std::string mountPoint = root + dir.mountPoint;
  std::string_view group = dir.group;
  double limit = 0.0;
  for (;;) {
    limit = stricter(limit, limitIn(mountPoint + std::string(group), dir.unified));
    if (group.empty())
      return limit;
    group = group.substr(0, group.rfind('/'));
  }
}

int coresUnderQuota(double quotaCores, int cpus)
{
  const int all = std::max(cpus, 1);
  if (!(quotaCores > 0) || !std::isfinite(quotaCores))
    return all;
  const double rounded = std::ceil(quotaCores - wholeCoreSlack);
  return static_cast<int>(std::clamp<double>(rounded, 1, all));
}

} // namespace vostrine::detail
