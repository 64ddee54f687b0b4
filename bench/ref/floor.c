/* The floor: a static program that starts and exits, nothing else. Every
 * other figure of the benchmark is read against this one. */
int main(void) { return 0; }
