/*
 * Holds an empty ConnState for listener.cc, h2.cc and router.cc to include.
 */
#pragma once

struct ConnState {};
