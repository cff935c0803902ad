// Keeps this program from asking Wine's server for the list of every handle
// in the system, a question that can bring that server down.
//
// Under Wine 8 the server walks an empty handle table (that of a program that
// has just connected and holds no handle yet) far past its end while it
// answers NtQuerySystemInformation(SystemHandleInformation), and crashes;
// every program of the session, this one and its windows with it, ends at
// once. libgcrypt's Windows entropy gatherer asks exactly that on every
// system poll: the first random bytes of a run (the first WireGuard
// handshake) and every very strong key (each SSH key exchange). So whenever
// another program was starting at that moment, the tunnel's start took the
// whole session down.
//
// Every executable that links orvo_core is linked with its GetProcAddress
// calls routed through lookUpProcedure (the linker's --wrap). That hands out
// NtQuerySystemInformation, which only the gatherer looks up, in a form that
// under Wine answers the handle list with STATUS_NOT_IMPLEMENTED, as Windows
// does for a class it lacks; the gatherer then skips it and reads the other
// classes and the system's random generator as before. On Windows itself the
// lookup is unchanged.
#pragma once

#include <windows.h>

namespace orvo {

// GetProcAddress, with the one exception above.
FARPROC WINAPI lookUpProcedure(HMODULE module, LPCSTR name);

}  // namespace orvo
