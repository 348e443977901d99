#version 450
// Layout fixture: a pass without a single binding.
layout(local_size_x = 1) in;

void main() {
}
