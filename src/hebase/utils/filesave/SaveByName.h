#ifndef VOSTRINE_HEBASE_UTILS_FILESAVE_SAVEBYNAME_H
#define VOSTRINE_HEBASE_UTILS_FILESAVE_SAVEBYNAME_H

// Saving a record by file name, behind FileUtils::writeFileAtomically:
// - SaveByName: how the named file is written (a temporary renamed over it, or
//   the file itself in place) and what of the old file is kept;
// - DescriptorStreambuf: the checked output buffer over a descriptor that
//   every path writes through.
// Rules (FileUtils.h says them in full): a save goes where a plain open of the
// name would and fails only where that fails, with the name and the system's
// reason; a save that fails or is killed never leaves a record that loads as
// a mix of old and new; a secret key goes only where no one else can read it.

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
