// The compiled part of Boost.URL, which the distribution ships as headers
// only; built once here for the URL reader.
#include <boost/url/src.hpp>
