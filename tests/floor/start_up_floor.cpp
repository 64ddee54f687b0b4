// The least program: linked as the fshelper binary is, it starts and ends.
// The data-size limit it needs to start is what the C library's own
// start-up needs, below which no program of this build can run
// (tests/e2e/out_of_memory_test.cpp).
int main() { return 0; }
