#pragma once

// The pad every window draws on, and how far the dot of one record reaches. The
// relay needs them too: a record whose dot cannot touch the pad draws nothing.
inline constexpr int kPadWidth = 321;
inline constexpr int kPadHeight = 209;

// Half the dot's size: the dot of (x, y) covers the 10 by 10 pixels from
// (x - kDotRadius, y - kDotRadius).
inline constexpr int kDotRadius = 5;
