/*
 * Defines an empty ChainedHandler, which tracing/middlewares.h includes directly from this folder.
 */
#pragma once

class ChainedHandler {};
