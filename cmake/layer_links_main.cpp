// The entry of a layer's link check (CMakeLists.txt): the program is never run; that it links is
// the check.
int main() { return 0; }
