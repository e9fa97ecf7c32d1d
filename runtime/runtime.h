// The run-time side shared with the compiler: what the host module loads.
// Each module of runtime/ has its own header; this one only names the folder's role.
#pragma once
