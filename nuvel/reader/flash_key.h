#pragma once
// Where an installed Flash host is registered (HKEY_LOCAL_MACHINE).
inline constexpr char kFlashKey[] =
    "SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\{D27CDB6E-AE6D-11CF-96B8-444553540000}";
