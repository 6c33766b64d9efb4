// The compiled part of Boost.URL, which the distribution ships as headers
// only; built once here for the whole server layer.
#include <boost/url/src.hpp>
