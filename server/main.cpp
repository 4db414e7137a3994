// The circle server program (being built).
int main() { return 0; }
