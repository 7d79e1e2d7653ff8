// Outside test builds the device link may send anywhere. Test and benchmark targets link
// loopback_only.cpp, whose strong definition replaces this one.
__attribute__((weak)) bool velmora_loopback_only_build() { return false; }
