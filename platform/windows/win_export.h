// How a shared object exports a function at an ordinal, as a DLL does with a .def file.
// On ELF, ordinal N is the dynamic symbol named WinOrdinal_N; GetProcAddress(module,
// MAKEINTRESOURCEA(N)) looks for exactly that symbol in the module itself. A library may
// export a name without an ordinal (define the name only), an ordinal without a name (define
// only WinOrdinal_N), or both (WIN_EXPORT_ORDINAL below makes WinOrdinal_N an alias).
#pragma once

#ifdef _WIN32
#define WIN_EXPORT extern "C" __declspec(dllexport)
#define WIN_EXPORT_ORDINAL(function, ordinal)
#else
#define WIN_EXPORT extern "C" __attribute__((visibility("default")))
#define WIN_EXPORT_ORDINAL(function, ordinal)                                                    \
    extern "C" __attribute__((visibility("default"), alias(#function)))                          \
    decltype(function) WinOrdinal_##ordinal;
#endif
