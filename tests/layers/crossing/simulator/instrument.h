// A simulator header that uses only itself.
#pragma once
