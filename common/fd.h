// The owner of one open descriptor.
#pragma once

#include <unistd.h>

// Closes the descriptor it holds when it goes out of scope.
class vk_fd {
public:
	vk_fd() = default;
	explicit vk_fd(int fd) : fd_(fd) {}
	vk_fd(const vk_fd &) = delete;
	vk_fd &operator=(const vk_fd &) = delete;
	vk_fd(vk_fd &&o) noexcept : fd_(o.release()) {}
	vk_fd &operator=(vk_fd &&o) noexcept
	{
		if (this != &o) {
			close();
			fd_ = o.release();
		}
		return *this;
	}
	~vk_fd() { close(); }
	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Closes now; the result of close(), or 0 when nothing was open.
	int close()
	{
		if (fd_ < 0)
			return 0;
		int r = ::close(fd_);
		fd_ = -1;
		return r;
	}

private:
	int fd_ = -1;
};
