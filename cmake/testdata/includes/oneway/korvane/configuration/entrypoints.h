/*
 * Holds an empty EntryPoint, all that redirect.cc gets from its include.
 */
#pragma once

struct EntryPoint {};
