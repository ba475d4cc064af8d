#include "python/PyBindings.h"

namespace vostrine {

// Will register load_encrypted_data, prepare_default_plain_blocks_for_aes_encryption and decrypt_default_aes_encrypted_blocks_under_fhe.
void bindDataAndAesFunctions(py::module_& /*m*/) {}

} // namespace vostrine
