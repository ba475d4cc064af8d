#include "hebase/utils/CpuQuota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace vostrine::detail {

namespace {

// Far more than /proc/self/mountinfo holds in a container.
constexpr std::size_t maxFileSize = 4 << 20;

// The text of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0 || text.size() + static_cast<std::size_t>(got) > maxFileSize) {
      ::close(fd);
      return got == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }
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

bool hasItem(std::string_view list, std::string_view item)
{
  while (!list.empty())
    if (nextField(list, ',') == item)
      return true;
  return false;
}

std::optional<std::int64_t> parseInteger(std::string_view text)
{
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

double coresOf(std::int64_t quota, std::int64_t period)
{
  return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period) : 0.0;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeMountPath(std::string_view path)
{
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size()) {
      const std::string_view digits = path.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// A cgroup hierarchy as mounted: the group at its root and where it is.
struct CgroupMount
{
  std::string root;
  std::string mountPoint;
};

// The first mount of the unified hierarchy, or of the v1 hierarchy of the cpu
// controller, in mountinfo text.
std::optional<CgroupMount> findMount(std::string_view mountInfo, bool unified)
{
  while (!mountInfo.empty()) {
    std::string_view line = nextField(mountInfo, '\n');
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string_view fields[5];
    for (std::string_view& field : fields)
      field = nextField(line, ' ');
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos)
      continue;
    std::string_view tail = line.substr(dash + 3);
    const std::string_view type = nextField(tail, ' ');
    nextField(tail, ' '); // source
    const std::string_view superOptions = tail;
    const bool match = unified ? type == "cgroup2" : type == "cgroup" && hasItem(superOptions, "cpu");
    if (match && !fields[4].empty())
      return CgroupMount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
  }
  return std::nullopt;
}

// The folder of group path in a hierarchy mounted as mount.
std::string groupDir(const CgroupMount& mount, std::string_view path)
{
  std::string_view root = mount.root;
  if (root == "/")
    root = "";
  const bool inside = path.substr(0, root.size()) == root &&
                      (path.size() == root.size() || path[root.size()] == '/');
  if (!inside || path.find("/..") != std::string_view::npos)
    return mount.mountPoint;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  return mount.mountPoint + std::string(rest);
}

// The limit a group's own files set, 0 for none.
double limitIn(const std::string& dir, bool unified)
{
  if (unified) {
    const std::optional<std::string> max = readFile(dir + "/cpu.max");
    return max ? cpuMaxCores(*max) : 0.0;
  }
  const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = readFile(dir + "/cpu.cfs_period_us");
  return quota && period ? cfsQuotaCores(*quota, *period) : 0.0;
}

// The strictest limit of limit and a new one, 0 standing for none.
double stricter(double limit, double other)
{
  return limit <= 0 ? other : other <= 0 ? limit : std::min(limit, other);
}

} // namespace

double cpuMaxCores(std::string_view cpuMax)
{
  const std::string_view quota = nextField(cpuMax, ' ');
  const std::optional<std::int64_t> period = parseInteger(cpuMax);
  if (quota == "max" || !period)
    return 0.0;
  const std::optional<std::int64_t> q = parseInteger(quota);
  return q ? coresOf(*q, *period) : 0.0;
}

double cfsQuotaCores(std::string_view quota, std::string_view period)
{
  const std::optional<std::int64_t> q = parseInteger(quota);
  const std::optional<std::int64_t> p = parseInteger(period);
  return q && p ? coresOf(*q, *p) : 0.0;
}

std::vector<CpuCgroupDir> cpuCgroupDirs(std::string_view procSelfCgroup, std::string_view mountInfo)
{
  std::vector<CpuCgroupDir> dirs;
  while (!procSelfCgroup.empty()) {
    std::string_view line = nextField(procSelfCgroup, '\n');
    // hierarchy-id:controllers:path
    const std::string_view id = nextField(line, ':');
    const std::string_view controllers = nextField(line, ':');
    const std::string_view path = line;
    const bool unified = id == "0" && controllers.empty();
    if (path.empty() || path[0] != '/' || (!unified && !hasItem(controllers, "cpu")))
      continue;
    if (const std::optional<CgroupMount> mount = findMount(mountInfo, unified))
      dirs.push_back({groupDir(*mount, path), mount->mountPoint, unified});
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
  if (*cgroups != cgroupText) {
    const std::optional<std::string> mountInfo = readFile(root + "/proc/self/mountinfo");
    dirs = mountInfo ? cpuCgroupDirs(*cgroups, *mountInfo) : std::vector<CpuCgroupDir>{};
    cgroupText = std::move(*cgroups);
  }
  double limit = 0.0;
  for (const CpuCgroupDir& group : dirs) {
    // The group and its ancestors up to the mount point.
    std::string dir = group.dir;
    for (;;) {
      limit = stricter(limit, limitIn(root + dir, group.unified));
      const std::size_t slash = dir.rfind('/');
      if (dir.size() <= group.mountPoint.size() || slash == std::string::npos || slash == 0)
        break;
      dir.resize(slash);
    }
  }
  return limit;
}

int coresUnderQuota(double quotaCores, int cpus)
{
  if (!(quotaCores > 0) || !std::isfinite(quotaCores))
    return cpus;
  // A hair under a whole core is that core: quota / period is not always exact.
  const double rounded = std::ceil(quotaCores - 1e-6);
  return static_cast<int>(std::clamp<double>(rounded, 1, std::max(1, cpus)));
}

} // namespace vostrine::detail
