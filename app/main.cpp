// app/main.cpp — process entry point (placeholder until the frame loop lands).
int main() { return 0; }
