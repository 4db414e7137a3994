// The circle client program (being built).
int main() { return 0; }
