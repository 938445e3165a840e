#pragma once
// Leaves the mark of a crash where the next start looks for it: the registry value
// HKLM\Software\Quillon\target\Tarnbeck "excaption" = 1. Safe to call from a signal handler.
void MarkCrashInRegistry();
