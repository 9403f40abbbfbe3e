// The velk_indexer_server program. Its start-up lives in the library's main
// module; until that exists the program does nothing and succeeds.
int main() { return 0; }
