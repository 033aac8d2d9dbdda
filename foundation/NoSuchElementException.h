// Thrown (by pointer) by the tokenizer when no token is left.
#pragma once

class NoSuchElementException {};
