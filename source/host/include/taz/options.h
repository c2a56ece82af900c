// The host's global options, which a filter reads through UTGetGlobalOption.
#ifndef TAZ_OPTIONS_H
#define TAZ_OPTIONS_H

#include <cstdint>
#include <optional>

#include "taz/export.h"

namespace taz {

// Set while decompression is forbidden: opening a compressed file then fails
// with ErrorKind::kBailedOut.
inline constexpr std::uint32_t kOptionNoDecompress = 0x42B5E;
// Set (to a value other than 0): a compressed file is opened as one lone
// stream, its whole decoded data, even when it holds a tar archive. An open
// asks for this itself with OpenOptions::whole_stream, for that open only.
inline constexpr std::uint32_t kOptionWholeStream = 0x42B5F;

// The options are process-wide, like the host's own, and safe to use from
// several threads.
TAZ_API void set_global_option(std::uint32_t id, std::uint32_t value);
TAZ_API void clear_global_option(std::uint32_t id);
TAZ_API std::optional<std::uint32_t> global_option(std::uint32_t id);

}  // namespace taz

#endif  // TAZ_OPTIONS_H
