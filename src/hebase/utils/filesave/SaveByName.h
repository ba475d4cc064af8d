#ifndef VOSTRINE_HEBASE_UTILS_FILESAVE_SAVEBYNAME_H
#define VOSTRINE_HEBASE_UTILS_FILESAVE_SAVEBYNAME_H

#include <functional>
#include <ios>
#include <ostream>
#include <string>

namespace vostrine::detail {

/// The save by file name behind FileUtils::writeFileAtomically, which says
/// what it does.
std::streamoff saveByName(const std::string& fileName,
                          const std::function<std::streamoff(std::ostream&)>& write,
                          unsigned fileMode);

} // namespace vostrine::detail

#endif
