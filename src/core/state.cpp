#include "core/state.hpp"

namespace cuewire {

State state;

} // namespace cuewire
