#pragma once

// Reserved for the end-effector model of the QVTiny1 robot; there is none yet.
