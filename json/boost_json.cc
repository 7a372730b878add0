// The compiled part of Boost.JSON (error categories and the like), built into
// the program once; everything else of it is used header-only.
#include <boost/json/src.hpp>
