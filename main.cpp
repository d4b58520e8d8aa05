// Entry point: start-up and command dispatch are built in core/; this file only wires the handlers.
int main() { return 0; }
