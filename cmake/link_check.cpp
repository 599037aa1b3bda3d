// Linked with the whole of every static library of the tree: the program
// exists to fail at link time when two libraries define one symbol.
int main() {
  return 0;
}
