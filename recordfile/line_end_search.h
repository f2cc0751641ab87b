// The search for the next CR or LF in a buffer, the innermost loop of
// reading text records. The widest form the processor has is chosen once,
// before main; until then the plain form runs, so that a file read during
// another static object's initialisation still finds its line ends.
#pragma once

class TLineEndSearch {
 public:
  // The first CR or LF in [From, End), or End.
  static const char* Find(const char* From, const char* End) { return Chosen(From, End); }

 private:
  using TSearch = const char* (*)(const char* From, const char* End);
  // Set in this class's own source file only: the plain search from the
  // start, widened once by Widened's initialiser.
  static TSearch Chosen;
  static const bool Widened;
  static bool Widen();
};
