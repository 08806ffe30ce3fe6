// How many CPUs this process may run on.
#pragma once

namespace hybridstore {

// The CPUs of this process's affinity mask where the system tells them (Linux), else the
// hardware's thread count; at least 1.
unsigned allowed_cpus();

}  // namespace hybridstore
