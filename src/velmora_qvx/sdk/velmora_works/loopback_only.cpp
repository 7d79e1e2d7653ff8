// Linked into test and benchmark targets: the device link of this process refuses every
// destination outside 127.0.0.0/8.
#ifndef VELMORA_LOOPBACK_ONLY
#error "compile this file with VELMORA_LOOPBACK_ONLY"
#endif
bool velmora_loopback_only_build() { return true; }
